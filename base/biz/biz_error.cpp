/*
 * Builds business errors, with code 400 unless the caller gives one.
 */
#include "base/biz/biz_error.hpp"

namespace biz {

BizError NewBizErr(std::string msg) { return BizError(400, std::move(msg)); }

BizError NewBizErrCode(std::int16_t code, std::string msg) { return BizError(code, std::move(msg)); }

}  // namespace biz
