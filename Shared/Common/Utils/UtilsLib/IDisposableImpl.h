// The IDisposable implementation concrete disposable classes derive from.
#pragma once
#include "Shared/Common/Utils/UtilsLib/Disposable.h"

class IDisposableImpl : public RVUtils::CDisposable {
 public:
  LONG Dispose() override { return DisposeImpl(); }
  LONG Dispose() const override { return const_cast<IDisposableImpl *>(this)->DisposeImpl(); }
  LONG AddRef() override { return AddRefImpl(); }
  LONG AddRef() const override { return const_cast<IDisposableImpl *>(this)->AddRefImpl(); }
  bool SetKeepAlive(bool keepAlive) override { return SetKeepAliveFlag(keepAlive); }
  bool GetKeepAlive() const override { return GetKeepAliveFlag(); }
  const char *GetTypeName() const override {
    return "<GetTypeName(): class identification disabled, refer to IDisposableImpl.h>";
  }
};
