/* The one declaration the consumer needs from <stdio.h>, for a host linked
 * without an MSVC runtime: printf comes from the system's msvcrt.dll. */
#ifndef DORNAK_MSVC_HOST_STDIO_H
#define DORNAK_MSVC_HOST_STDIO_H

#include <stddef.h>

int __cdecl printf(const char *format, ...);

#endif
