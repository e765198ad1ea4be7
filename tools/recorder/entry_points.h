// The recorder's 24 entry points, one for each of the communication library,
// named recorded_Hv... here. exports/HalvenRecorder.def (Win32) and
// module_posix.cpp (Linux) export them under the library's own names.
#pragma once

#include <type_traits>

#include "halven_api.h"

#define DORNAK_RECORDER_DECLARE(name, type) extern "C" std::remove_pointer_t<dornak::halven::type> recorded##name;
DORNAK_HALVEN_ENTRY_POINTS(DORNAK_RECORDER_DECLARE)
#undef DORNAK_RECORDER_DECLARE
