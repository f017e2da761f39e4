#include "platform/shell/ResourceTable.hpp"

namespace platform::shell {

std::uint64_t ResourceTable::add(std::shared_ptr<void> resource) {
    return table_.withLocked([&](Table& table) {
        std::uint64_t id = table.next++;
        table.byId.emplace(id, std::move(resource));
        return id;
    });
}

bool ResourceTable::close(std::uint64_t id) {
    // Let go of outside the lock: a resource's end may add or close others.
    std::shared_ptr<void> gone;
    return table_.withLocked([&](Table& table) {
        auto it = table.byId.find(id);
        if (it == table.byId.end())
            return false;
        gone = std::move(it->second);
        table.byId.erase(it);
        return true;
    });
}

}  // namespace platform::shell
