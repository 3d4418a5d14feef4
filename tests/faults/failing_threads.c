// Preloaded into a dravel run by the tests (LD_PRELOAD): pthread_create fails with EAGAIN, as
// when the system has no thread to give, for every thread started from within the program's
// code ranges that DRAVEL_FAILING_STARTS names ("START-END START-END ...", hexadecimal offsets
// into the program, as nm prints them): those whose nearest caller in the program (past the
// C++ library's std::thread) lies in one of them. Every other thread starts as usual. Each refused
// start appends a line to the file that DRAVEL_REFUSED_STARTS names, so that a test can tell that
// the shim was in the way at all (a program whose own pthread_create comes first, as a sanitizer's
// does, never reaches it).

#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

typedef int (*CreateFunction)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

// Where the program lies: the first object dl_iterate_phdr visits is the program itself.
struct Program {
  uintptr_t base;
  uintptr_t codeStart;
  uintptr_t codeEnd;
};

static int readProgram(struct dl_phdr_info* info, size_t size, void* data) {
  (void)size;
  struct Program* program = data;
  program->base = info->dlpi_addr;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)* header = &info->dlpi_phdr[i];
    if (header->p_type != PT_LOAD || (header->p_flags & PF_X) == 0) continue;
    program->codeStart = info->dlpi_addr + header->p_vaddr;
    program->codeEnd = program->codeStart + header->p_memsz;
  }
  return 1;
}

// True when `offset`, a return address, lies within one of the ranges; it points just past its
// call, so a call at a function's very end gives the range's end.
static int inRanges(const char* ranges, uintptr_t offset) {
  const char* at = ranges;
  for (;;) {
    while (*at == ' ') ++at;
    if (*at == '\0') return 0;
    char* end = NULL;
    const uintptr_t start = strtoull(at, &end, 16);
    if (*end != '-') return 0;
    const uintptr_t stop = strtoull(end + 1, &end, 16);
    if (offset > start && offset <= stop) return 1;
    at = end;
  }
}

static int startedFromFailingRange(void) {
  const char* ranges = getenv("DRAVEL_FAILING_STARTS");
  if (ranges == NULL) return 0;
  struct Program program = {0, 0, 0};
  dl_iterate_phdr(readProgram, &program);
  void* frames[32];
  const int depth = backtrace(frames, 32);
  for (int i = 0; i < depth; ++i) {
    const uintptr_t at = (uintptr_t)frames[i];
    if (at > program.codeStart && at <= program.codeEnd) return inRanges(ranges, at - program.base);
  }
  return 0;
}

static void noteRefusal(void) {
  const char* path = getenv("DRAVEL_REFUSED_STARTS");
  if (path == NULL) return;
  const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  static const char kLine[] = "refused\n";
  (void)!write(fd, kLine, sizeof kLine - 1);
  close(fd);
}

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                   void* argument) {
  if (startedFromFailingRange()) {
    noteRefusal();
    return EAGAIN;
  }
  static CreateFunction real = NULL;
  CreateFunction next = __atomic_load_n(&real, __ATOMIC_ACQUIRE);
  if (next == NULL) {
    next = (CreateFunction)dlsym(RTLD_NEXT, "pthread_create");
    __atomic_store_n(&real, next, __ATOMIC_RELEASE);
  }
  return next(thread, attr, start, argument);
}
