// Reading the DXtrade-only records by their field tables.
#include "records_wire.hpp"

namespace brisklot::dxtrade {

// Binds the shared table-driven record readers to the push channel's account type, then turns the
// result into the neutral Account, whose id becomes text because the wire allows any JSON value
// there.
Result<DxTradeAccount> read_dxtrade_account(const Json& value) {
    return read_record<DxTradeAccount>(value);
}

Result<std::vector<DxTradeAccount>> read_dxtrade_accounts(const Json& value) {
    return read_record_list<DxTradeAccount>(value);
}

Account to_account(const DxTradeAccount& account) {
    return Account{value_text(account.id), account.account_code,      account.paper_money,
                   account.cash_type,      account.trade_asset_types, account.currency};
}

} // namespace brisklot::dxtrade
