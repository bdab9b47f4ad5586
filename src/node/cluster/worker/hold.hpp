#pragma once
// Taking one of the node's shared cells (the worker, the storage, the UTXO state, the mempool, ...)
// for the daemon's parts that hold them: the worker's operations, the event handler, the pacemaker
// and the request server.
//
// A poisoned cell holds a value that a failing holder may have left half-changed; the node cannot
// commit, vote or propose without it, so the process ends (the daemon's failure rule for a poisoned
// lock in its event loop).

#include <string_view>

#include "common/cell.hpp"

namespace veko {

[[noreturn]] void die_on_poisoned_cell(std::string_view cell);

template <typename T>
typename Cell<T>::Guard hold(const SharedCell<T>& cell, std::string_view name) {
  auto guard = cell->lock();
  if (!guard) die_on_poisoned_cell(name);
  return std::move(*guard);
}

}  // namespace veko
