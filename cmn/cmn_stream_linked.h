// The base of every stream that sits on another stream (its link): it
// holds one reference on the link, forwards the error and end-of-data
// queries to it, and checks that the two access modes share a bit.
#pragma once
#include <cstdint>

#include "cmn/cmn_stream.h"

class cmnStreamLinked : public cmnStream {
 public:
  // Throws cmnException(5) when the access modes share no bit.
  cmnStreamLinked(cmnStream *link, uint32_t access);
  ~cmnStreamLinked() override;

  bool query(uint32_t argument) override;
  cmnError_t getError() override;
  bool isEOF() override;
  bool isError() override;

  virtual cmnStream *getLink();
  virtual void setLink(cmnStream *link);

 protected:
  void _setLink(cmnStream *link);

  cmnStream *link;
};
