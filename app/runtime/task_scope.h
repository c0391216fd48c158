// What a task carries along into the tasks it creates: the serial gates whose operations enclose
// it. Passed explicitly from operation to operation (coroutines have no task-local storage), so
// a gate can recognise an enqueue from inside its own operation.
#pragma once

#include <algorithm>
#include <vector>

namespace orvane::app {

class TaskScope {
 public:
  bool contains(const void* gate) const {
    return std::find(gates_.begin(), gates_.end(), gate) != gates_.end();
  }
  TaskScope with(const void* gate) const {
    TaskScope inner = *this;
    inner.gates_.push_back(gate);
    return inner;
  }
  bool empty() const { return gates_.empty(); }

 private:
  std::vector<const void*> gates_;
};

}  // namespace orvane::app
