// The base of every stream that sits on another stream (its link).
#include "cmn/cmn_stream_linked.h"

cmnStreamLinked::cmnStreamLinked(cmnStream *link_, uint32_t access_)
    : cmnStream(access_), link(nullptr) {
  _setLink(link_);
}

cmnStreamLinked::~cmnStreamLinked() {
  if (link != nullptr) link->release();
}

cmnStream *cmnStreamLinked::getLink() { return link; }

void cmnStreamLinked::setLink(cmnStream *newLink) { _setLink(newLink); }

void cmnStreamLinked::_setLink(cmnStream *newLink) {
  // The new link is held before the old one is let go: they may be the same
  // stream, and this stream's reference may be its last.
  if (newLink != nullptr) newLink->addRef();
  if (link != nullptr) {
    link->release();
    link = nullptr;
  }
  if (newLink == nullptr) return;
  if ((access & newLink->access) == 0) {
    uint32_t linkAccess = newLink->access;
    newLink->release();
    throw cmnException(cmnErrAccessDenied, "cmnStreamLinked::_setLink",
                       "Incompatible access modes; lam: %u, acm: %u", linkAccess, access);
  }
  link = newLink;
  flags = link->flags & FlagLinkMask;
  position = 0;
}

bool cmnStreamLinked::query(uint32_t argument) {
  return link != nullptr ? link->query(argument) : false;
}

cmnError_t cmnStreamLinked::getError() {
  if (error != 0 || link == nullptr) return error;
  return link->getError();
}

bool cmnStreamLinked::isEOF() { return link != nullptr ? link->isEOF() : false; }

bool cmnStreamLinked::isError() {
  if ((flags & FlagError) != 0) return true;
  return link != nullptr ? link->isError() : false;
}
