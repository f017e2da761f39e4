#pragma once

// Resources that pages may release by id ("plugin:resources|close"). Any
// thread. Private to platform/shell.

#include <cstdint>
#include <map>
#include <memory>

#include "platform/shell/Guarded.hpp"

namespace platform::shell {

class ResourceTable {
  public:
    std::uint64_t add(std::shared_ptr<void> resource);
    // False when no resource has the id.
    bool close(std::uint64_t id);

  private:
    struct Table {
        std::map<std::uint64_t, std::shared_ptr<void>> byId;
        std::uint64_t next = 1;
    };
    Guarded<Table> table_;
};

}  // namespace platform::shell
