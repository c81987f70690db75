// Reference-counted disposables and the set of live ones.
#include "Shared/Common/Utils/UtilsLib/Disposable.h"

#include <mutex>

#include "logging/LogFunction.h"

namespace {
RVLogging::CLogSourceFile gDisposableSource(L"Shared\\Common\\Utils\\UtilsLib\\Disposable.cpp");

RVLogging::CLogModule *UtilsLog() { return &RVLogging::UtilsLogModule(); }
}  // namespace

namespace RVUtils {

CDisposable::CDisposable() { CDisposableSet::Instance().Add(this); }

CDisposable::~CDisposable() { CDisposableSet::Instance().Remove(this); }

LONG CDisposable::AddRefImpl() {
  RVLogging::CLogFunction trace(UtilsLog(), &gDisposableSource,
                                L"RVUtils::CDisposable::AddRefImpl", __LINE__);
  LONG count = InterlockedIncrement(&refCount_);
  trace.Log(RVLogging::LOG_INFO | 1, __LINE__, L"%ls (%p) ref is %d", TypeName().c_str(),
            static_cast<IDisposable *>(this), int(count));
  return refCount_;
}

LONG CDisposable::DisposeImpl() {
  LONG count;
  {
    RVLogging::CLogFunction trace(UtilsLog(), &gDisposableSource,
                                  L"RVUtils::CDisposable::DisposeImpl", __LINE__);
    count = InterlockedDecrement(&refCount_);
    trace.Log(RVLogging::LOG_INFO | 1, __LINE__, L"%ls (%p) ref is %d", TypeName().c_str(),
              static_cast<IDisposable *>(this), int(count));
  }
  // The trace scope has ended before the object does.
  if (count == 0 && !keepAlive_) delete this;
  return count;
}

bool CDisposable::SetKeepAliveFlag(bool keepAlive) {
  keepAlive_ = keepAlive ? 1 : 0;
  return keepAlive_ != 0;
}

bool CDisposable::GetKeepAliveFlag() const { return keepAlive_ != 0; }

const char *CDisposable::GetTypeName() const { return nullptr; }

const std::wstring &CDisposable::TypeName() {
  if (typeName_.empty()) {
    if (const char *name = GetTypeName())
      for (const char *p = name; *p; ++p) typeName_ += wchar_t(static_cast<unsigned char>(*p));
  }
  return typeName_;
}

CDisposableSet &CDisposableSet::Instance() {
  // Made once, thread-safe, on first use; ended at process exit.
  static CDisposableSet set;
  return set;
}

void CDisposableSet::Add(IDisposable *object) { objects_[object] = object; }

void CDisposableSet::Remove(IDisposable *object) { objects_.erase(object); }

bool CDisposableSet::Contains(const IDisposable *object) const {
  return objects_.count(object) != 0;
}

void CDisposableSet::ReportRemaining() {
  RVLogging::CLogFunction trace(UtilsLog(), &gDisposableSource,
                                L"RVUtils::CDisposableSet::~CDisposableSet", __LINE__);
  try {
    for (const auto &[key, object] : objects_) {
      if (auto *disposable = dynamic_cast<CDisposable *>(object)) {
        trace.Log(RVLogging::LOG_ERROR, __LINE__,
                  L"%ls (%p) remains in object set with ref count of %d",
                  disposable->TypeName().c_str(), object, int(disposable->RefCount()));
      } else {
        trace.Log(RVLogging::LOG_ERROR, __LINE__,
                  L"%p remains in object set but could not be cast as CDisposable*", object);
      }
    }
  } catch (...) {
    trace.Log(RVLogging::LOG_EXCEPTION, __LINE__,
              L"Exception caught in CDisposableSet::~CDisposableSet()");
  }
}

// Objects still alive are reported, never freed: their owners may still
// reach them from other static destructors.
CDisposableSet::~CDisposableSet() {
  ReportRemaining();
  objects_.clear();
}

}  // namespace RVUtils
