/*
 * Keeps each document's web view label and the answerers of its still-waiting calls in one map
 * under one lock. A document enters through created or through its first call, and leaves through
 * gone, which hands its pending answerers back. keepOnlyIn uses the same map to filter event
 * deliveries by label.
 */
#include "platform/shell/DocumentTable.hpp"

namespace platform::shell {

void DocumentTable::created(DocumentId document, const std::string& webviewLabel) {
    documents_.withLocked([&](auto& documents) {
        // Replaces any earlier entry under this id, so a repeated report starts the document with
        // no pending answerers.
        documents[document] = Document{webviewLabel, {}};
    });
}

std::vector<Answerer> DocumentTable::gone(DocumentId document) {
    return documents_.withLocked([&](auto& documents) {
        std::vector<Answerer> pending;
        auto it = documents.find(document);
        if (it != documents.end()) {
            pending = std::move(it->second.pending);
            documents.erase(it);
        }
        return pending;
    });
}

void DocumentTable::awaits(const Invoke& call) {
    documents_.withLocked([&](auto& documents) {
        auto& doc = documents[call.document];
        if (doc.webviewLabel.empty())
            doc.webviewLabel = call.webviewLabel;
        // Answered calls are pruned on each new call, so pending does not keep growing with calls
        // that were already answered.
        std::erase_if(doc.pending, [](const Answerer& a) { return a.answered(); });
        doc.pending.push_back(call.answerer);
    });
}

void DocumentTable::keepOnlyIn(const std::string& webviewLabel,
                               std::vector<EventDelivery>& deliveries) const {
    documents_.withLocked([&](const auto& documents) {
        std::erase_if(deliveries, [&](const EventDelivery& delivery) {
            auto it = documents.find(delivery.document);
            return it == documents.end() || it->second.webviewLabel != webviewLabel;
        });
    });
}

}  // namespace platform::shell
