#pragma once

#include <QCoroTask>
#include <QPointer>

#include <type_traits>
#include <utility>

namespace WhileAliveDetail {

inline QCoro::Task<> nothingToDo()
{
    co_return;
}

} // namespace WhileAliveDetail

// A callback for a dialog or a flow that may outlive `object` (a lock removes every page under a
// dialog): it calls `call(*object, arguments...)` while the object exists and does nothing once it
// is gone. `call` returns nothing or a QCoro::Task<>; once the object is gone a task that is already
// finished stands in for the task it would have returned.
//
// `call` is best a plain lambda that returns the object's own coroutine: the callback is no
// coroutine itself, so nothing it captures has to outlive it.
template <typename T, typename Call> auto whileAlive(T* object, Call call)
{
    return [self = QPointer<T>(object), call = std::move(call)](auto&&... arguments) {
        using Result = decltype(call(*self, std::forward<decltype(arguments)>(arguments)...));
        static_assert(std::is_void_v<Result> || std::is_same_v<Result, QCoro::Task<>>,
                      "a guarded callback returns nothing or a QCoro::Task<>");
        if (!self) {
            if constexpr (std::is_void_v<Result>)
                return;
            else
                return WhileAliveDetail::nothingToDo();
        }
        return call(*self, std::forward<decltype(arguments)>(arguments)...);
    };
}
