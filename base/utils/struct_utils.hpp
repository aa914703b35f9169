#pragma once
// The record helpers in one include: Copy, IsBlank, Map2Struct, and the
// Case2Camel name rule they share with the text helpers.
#include "base/utils/map2struct.hpp"
#include "base/utils/str_utils.hpp"
#include "base/utils/struct_blank.hpp"
#include "base/utils/struct_copy.hpp"
