// Rules that reduce competing local and remote proposals for a pair's
// shared state to one.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/coding.h"
#include "core/identifiable.h"

namespace kvon {

struct Candidate {
    uint64_t timestamp = 0;  // larger is newer
    Bytes state;
};

struct ResolvedState {
    Bytes state;
    bool resolved = false;  // true when a rule produced a state
};

using Candidates = std::vector<Candidate>;

class CollapseRule : public Identifiable {
  public:
    CollapseRule() = default;
    explicit CollapseRule(const Uuid& id) : Identifiable(id) {}

    virtual ResolvedState resolve(const Candidates& local, const Candidates& remote) const = 0;
    virtual std::string getName() const = 0;
    // There must be something to resolve.
    virtual bool validate(const Candidates& local, const Candidates& remote) const;
};

// The newest candidate wins; on equal timestamps the first one seen, and
// local candidates are seen before remote ones.
class LastWriterWinsRule : public CollapseRule {
  public:
    ResolvedState resolve(const Candidates& local, const Candidates& remote) const override;
    std::string getName() const override { return "LastWriterWins"; }
};

// The distinct byte values of all candidates, in ascending order.
class MergeRule : public CollapseRule {
  public:
    ResolvedState resolve(const Candidates& local, const Candidates& remote) const override;
    std::string getName() const override { return "Merge"; }
};

// The newest candidate of the preferred side; without any, the last
// candidate of the other side.
class PriorityRule : public CollapseRule {
  public:
    enum class Priority : uint32_t { LocalFirst = 0, RemoteFirst = 1 };

    explicit PriorityRule(Priority priority) : priority(priority) {}

    ResolvedState resolve(const Candidates& local, const Candidates& remote) const override;
    std::string getName() const override { return "Priority"; }

    const Priority priority;
};

class CustomRule : public CollapseRule {
  public:
    using Resolver = std::function<ResolvedState(const Candidates&, const Candidates&)>;

    CustomRule(Resolver resolver, std::string name)
        : resolver(std::move(resolver)), name(std::move(name)) {}

    // An empty resolver raises std::bad_function_call.
    ResolvedState resolve(const Candidates& local, const Candidates& remote) const override;
    std::string getName() const override { return name; }

  private:
    Resolver resolver;
    std::string name;
};

}  // namespace kvon
