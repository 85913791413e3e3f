// The DXtrade records that exist only on this connector's wire: the account as the push channel
// lists it, read by its field table like the shared records, and its venue-neutral form.
#pragma once

#include "trading/records.hpp"
#include "util/json.hpp"

#include <optional>
#include <string>
#include <vector>

namespace brisklot::dxtrade {

// An account as the push channel lists it; read only. The id may be any JSON value.
struct DxTradeAccount {
    Json id;
    OptText account_code;
    OptFlag paper_money;
    OptText cash_type;
    std::optional<std::vector<std::string>> trade_asset_types;
    OptText currency;

    static constexpr std::string_view kName = "DxTradeAccount";
    static constexpr auto fields() {
        using R = DxTradeAccount;
        return std::tuple{
            required(&R::id, "id", "id"),
            field(&R::account_code, "account_code", "accountCode"),
            field(&R::paper_money, "paper_money", "paperMoney"),
            field(&R::cash_type, "cash_type", "cashType"),
            field(&R::trade_asset_types, "trade_asset_types", "tradeAssetTypes"),
            field(&R::currency, "currency", "currency"),
        };
    }
};

// The id is required; a JSON null counts as present (it becomes the empty text).
Result<DxTradeAccount> read_dxtrade_account(const Json& value);
Result<std::vector<DxTradeAccount>> read_dxtrade_accounts(const Json& value);

// The account with its id as text (lenient text; null gives "").
Account to_account(const DxTradeAccount& account);

} // namespace brisklot::dxtrade
