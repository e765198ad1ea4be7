// The line numbers a host may select: each CAN line with the name of the
// interface's CAN line, each K-line with its line code. Several numbers may
// name the same line.
#pragma once

#include <cstdint>

namespace dornak {

struct CanLine {
    int32_t lineNumber;
    char name[3];
};

constexpr CanLine kCanLines[] = {
    {17, {'C', '0', '1'}}, {57, {'C', '0', '1'}}, {18, {'C', '0', '2'}},
    {58, {'C', '0', '2'}}, {47, {'C', '0', '4'}}, {48, {'C', '0', '1'}},
};

struct KLine {
    int32_t lineNumber;
    int32_t lineCode;
};

constexpr KLine kKLines[] = {
    {2, 2},   {6, 8},   {7, 10},  {9, 4},   {10, 14}, {11, 16}, {12, 11}, {13, 7},  {14, 19},
    {31, 40}, {33, 41}, {37, 10}, {38, 42}, {39, 43}, {41, 44}, {42, 45}, {43, 46},
};

}  // namespace dornak
