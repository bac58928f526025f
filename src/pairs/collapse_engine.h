// Reduces a pair's competing proposals to one state with a configurable
// rule, announcing each attempt as events.
#pragma once

#include <memory>

#include "core/disposable.h"
#include "pairs/collapse_rule.h"
#include "pairs/event_emitter.h"

namespace kvon {

// Events: "onCollapseStarted" (empty payload), "onCollapseFailed" (a
// std::string, "validation failed" or "resolution failed") and
// "onCollapseResolved" (the ResolvedState).
class CollapseEngine : public EventEmitter, public Disposable {
  public:
    // Starts with a LastWriterWinsRule.
    CollapseEngine();
    ~CollapseEngine() override = default;

    // Accepted at any time, also after disposal.
    void setRule(std::unique_ptr<CollapseRule> rule);
    // Null after disposal, until a new rule is set.
    const CollapseRule* getRule() const { return rule.get(); }

    // Throws std::runtime_error when disposed or without a rule.
    ResolvedState collapse(const Candidates& local, const Candidates& remote);

    void dispose() override;

  private:
    // Shared so that a listener replacing the rule, or disposing the engine,
    // mid-collapse cannot destroy the rule that collapse is still using.
    std::shared_ptr<const CollapseRule> rule;
};

}  // namespace kvon
