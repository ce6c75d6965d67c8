// For tables of failing inputs: the text of the ContractError that a call raises.
#pragma once

#include <string>

#include "backend/backend_contract.hpp"

namespace helper_test {

// "missing_field players[1].fouls" and the like, or "no error" when the call returns.
template <typename Call> std::string contract_error_of(Call call) {
    try {
        call();
    } catch (const helper::ContractError& error) {
        return error.what();
    }
    return "no error";
}

} // namespace helper_test
