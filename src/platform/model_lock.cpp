#include "platform/model_lock.h"

std::recursive_mutex& model_lock()
{
    static std::recursive_mutex m;
    return m;
}
