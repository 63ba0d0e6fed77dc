// A fault file system installed for as long as the scope lives; the real file system comes back when it ends.
#pragma once

#include <memory>

#include "platform/testing/fault_fs.h"

namespace murmia::testing {

class FaultFsScope {
 public:
  FaultFsScope();
  ~FaultFsScope();
  FaultFsScope(const FaultFsScope&) = delete;
  FaultFsScope& operator=(const FaultFsScope&) = delete;

  platform::FaultFs& operator*() const { return *fs_; }
  platform::FaultFs* operator->() const { return fs_.get(); }

 private:
  std::shared_ptr<platform::FaultFs> fs_ = std::make_shared<platform::FaultFs>();
};

}  // namespace murmia::testing
