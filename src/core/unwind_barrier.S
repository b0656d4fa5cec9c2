// A daemon thread that asks for the GIL after the interpreter began to
// finalize is ended by the interpreter (pthread_exit), and the forced unwind
// that ends it runs the destructors and catch blocks of every C++ frame on
// its stack: frames of this module own Python references, whose release
// without the GIL, while the main thread tears the interpreter down, crashes
// the process. The thread can only be ended inside a call into the
// interpreter (a call that runs Python code or releases the GIL), so every
// such call leaves this module through one of these trampolines. They have
// no unwind information: the unwinder stops at them and the thread ends
// there, its outer frames left as they are, exactly like the interpreter's
// own C frames. Nothing else throws through them: interpreter functions
// report errors by their return value.
//
// A trampoline adds one return address to the stack, so it serves functions
// whose arguments all travel in registers (at most six integer and eight
// floating-point arguments); variadic functions are called directly.

#if defined(__x86_64__) && defined(__ELF__)

        .macro barrier name
        .text
        .p2align 4
        .globl __wrap_\name
        .hidden __wrap_\name
        .type __wrap_\name, @function
__wrap_\name:
        sub $8, %rsp
        call __real_\name@PLT
        add $8, %rsp
        ret
        .size __wrap_\name, . - __wrap_\name
        .endm

#define BARRIER(name) barrier name;
#include "core/unwind_barrier_list.h"

#endif

        .section .note.GNU-stack, "", @progbits
