// Reference-counted "disposable" objects and the process-wide set of the
// live ones, which reports at process exit any object still alive.
#pragma once
#include <map>
#include <string>

#include "winapi/winapi.h"

class IDisposable {
 public:
  virtual ~IDisposable() = default;
  // Drops a reference; the count left.
  virtual LONG Dispose() = 0;
  virtual LONG Dispose() const = 0;
  // Adds a reference; the new count.
  virtual LONG AddRef() = 0;
  virtual LONG AddRef() const = 0;
  virtual bool SetKeepAlive(bool keepAlive) = 0;
  virtual bool GetKeepAlive() const = 0;
};

namespace RVUtils {

class CDisposable : public virtual IDisposable {
 public:
  CDisposable();
  ~CDisposable() override;
  CDisposable(const CDisposable &) = delete;
  CDisposable &operator=(const CDisposable &) = delete;

  virtual LONG AddRefImpl();
  // Deletes the object when the count reaches 0 and keep-alive is clear.
  virtual LONG DisposeImpl();
  virtual bool SetKeepAliveFlag(bool keepAlive);
  virtual bool GetKeepAliveFlag() const;
  // The concrete class's 8-bit name, or null.
  virtual const char *GetTypeName() const;

  // The cached type name (asked of GetTypeName once).
  const std::wstring &TypeName();
  LONG RefCount() const { return refCount_; }

 private:
  volatile LONG refCount_ = 0;
  BYTE keepAlive_ = 0;
  std::wstring typeName_;
};

// The live disposables, keyed by their IDisposable part; made on first use,
// ended at process exit.
class CDisposableSet {
 public:
  static CDisposableSet &Instance();
  ~CDisposableSet();
  void Add(IDisposable *object);
  void Remove(IDisposable *object);
  bool Contains(const IDisposable *object) const;
  size_t Size() const { return objects_.size(); }
  // The exit report of the objects still in the set (what the destructor
  // writes), without ending the set.
  void ReportRemaining();

 private:
  CDisposableSet() = default;
  std::map<const IDisposable *, IDisposable *> objects_;
};

}  // namespace RVUtils
