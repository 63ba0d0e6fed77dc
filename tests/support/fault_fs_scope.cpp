/*
 * Puts fs_ in place through install_fs, and null on destruction.
 */
#include "support/fault_fs_scope.h"

namespace murmia::testing {

FaultFsScope::FaultFsScope() { platform::install_fs(fs_); }

FaultFsScope::~FaultFsScope() { platform::install_fs(nullptr); }

}  // namespace murmia::testing
