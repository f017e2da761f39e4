#pragma once

// The pages' documents as the backend reported them: the web view each is in
// and the calls each still waits on. The core's only record of a document;
// its listeners name it by id. Any thread. Private to platform/shell.
//
// No origin is kept: every call carries its document's, fixed by the backend
// when the document's window object was made, and the access check decides
// on the call's own.

#include <map>
#include <string>
#include <vector>

#include "platform/shell/Backend.hpp"
#include "platform/shell/Guarded.hpp"
#include "platform/shell/Invoke.hpp"

namespace platform::shell {

class DocumentTable {
  public:
    void created(DocumentId document, const std::string& webviewLabel);
    // Forgets the document; returns the calls it still waited on.
    std::vector<Answerer> gone(DocumentId document);
    // `call` waits for its answer until its document goes. A document the
    // backend never reported is known from its first call.
    void awaits(const Invoke& call);
    // Leaves out of `deliveries` those to documents that are not in the web
    // view labelled `webviewLabel` (or are gone).
    void keepOnlyIn(const std::string& webviewLabel, std::vector<EventDelivery>& deliveries) const;

  private:
    struct Document {
        std::string webviewLabel;
        std::vector<Answerer> pending;
    };
    Guarded<std::map<DocumentId, Document>> documents_;
};

}  // namespace platform::shell
