#pragma once

#include "app/linestore.h"

#include <ostream>

// How a failed expectation shows a position.
inline void PrintTo(const TextPosition& position, std::ostream* out)
{
    *out << "line " << position.line << ", column " << position.column;
}
