// A thread of the test that sees the files as a file system without unnamed
// files (FAT memory cards, some network shares) shows them: every open with
// O_TMPFILE fails with EOPNOTSUPP, by a seccomp filter on that thread and
// the processes it starts. Other threads are untouched.
#pragma once

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>

namespace testing_support {

// Empty on success, else why the filter cannot be set (the test skips).
inline std::string refuse_unnamed_files_in_this_thread() {
#if defined(__x86_64__)
  constexpr unsigned kArgs = offsetof(struct seccomp_data, args);
  constexpr unsigned kUnnamed = O_TMPFILE & ~O_DIRECTORY;
  struct sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 0, 7),  // another ABI: allowed
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_openat, 1, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_open, 2, 4),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kArgs + 2 * 8),  // openat's flags (their low half)
      BPF_STMT(BPF_JMP | BPF_JA, 1),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kArgs + 1 * 8),  // open's flags
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, kUnnamed, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EOPNOTSUPP & SECCOMP_RET_DATA)),
  };
  struct sock_fprog program = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return std::string("no_new_privs: ") + std::strerror(errno);
  if (::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) != 0)
    return std::string("no seccomp filter: ") + std::strerror(errno);
  return "";
#else
  return "the filter is written for x86-64 only";
#endif
}

}  // namespace testing_support
