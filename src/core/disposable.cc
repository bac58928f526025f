#include "core/disposable.h"

#include <utility>

namespace kvon {

Disposable::~Disposable() {
    // A throwing callback cannot leave a destructor; the object is going away.
    try {
        runBaseDispose();
    } catch (...) {
    }
}

void Disposable::dispose() { runBaseDispose(); }

void Disposable::runBaseDispose() {
    if (disposed) return;
    disposed = true;
    // A callback that registers another sees the flag set, so the new one
    // runs at once and the list does not grow while it is walked.
    for (auto& callback : disposeCallbacks) callback();
    disposeCallbacks.clear();
}

void Disposable::onDispose(std::function<void()> callback) {
    if (disposed) {
        callback();
        return;
    }
    disposeCallbacks.push_back(std::move(callback));
}

}  // namespace kvon
