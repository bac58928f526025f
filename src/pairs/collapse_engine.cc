/*
 * Runs a collapse with the current rule, validating first and announcing start, failure or success
 * through the EventEmitter base. The rule is held as shared_ptr<const> and collapse copies it
 * before calling out, so a listener may swap or reset the rule mid-call. dispose drops the rule
 * and every listener.
 */
#include "pairs/collapse_engine.h"

#include <stdexcept>
#include <string>
#include <utility>

namespace kvon {

CollapseEngine::CollapseEngine() : rule(std::make_shared<LastWriterWinsRule>()) {}

void CollapseEngine::setRule(std::unique_ptr<CollapseRule> newRule) {
    // The unique_ptr converts into the shared holder; a null rule is accepted and makes the next
    // collapse throw.
    rule = std::move(newRule);
}

ResolvedState CollapseEngine::collapse(const Candidates& local, const Candidates& remote) {
    if (disposed) throw std::runtime_error("CollapseEngine is disposed");
    if (!rule) throw std::runtime_error("No collapse rule configured");
    const std::shared_ptr<const CollapseRule> current = rule;

    emit("onCollapseStarted", std::any());
    if (!current->validate(local, remote)) {
        emit("onCollapseFailed", std::string("validation failed"));
        // A default ResolvedState has empty bytes and resolved false.
        return {};
    }
    ResolvedState result = current->resolve(local, remote);
    if (result.resolved) {
        emit("onCollapseResolved", result);
    } else {
        emit("onCollapseFailed", std::string("resolution failed"));
    }
    return result;
}

void CollapseEngine::dispose() {
    if (disposed) return;
    rule.reset();
    removeAllListeners();
    Disposable::dispose();
}

}  // namespace kvon
