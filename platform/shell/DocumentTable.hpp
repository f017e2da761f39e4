#pragma once

// The pages' documents as the backend reported them, with the calls each one
// still waits on. Any thread. Private to platform/shell.

#include <map>
#include <string>
#include <vector>

#include "platform/shell/Backend.hpp"
#include "platform/shell/Guarded.hpp"
#include "platform/shell/Invoke.hpp"

namespace platform::shell {

class DocumentTable {
  public:
    void created(DocumentId document, const std::string& webviewLabel, const Origin& origin);
    // Forgets the document; returns the calls it still waited on.
    std::vector<Answerer> gone(DocumentId document);
    // `call` waits for its answer until its document goes. A document the
    // backend never reported is known from its first call.
    void awaits(const Invoke& call);

  private:
    struct Document {
        std::string webviewLabel;
        Origin origin;
        std::vector<Answerer> pending;
    };
    Guarded<std::map<DocumentId, Document>> documents_;
};

}  // namespace platform::shell
