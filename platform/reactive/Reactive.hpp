#pragma once

// The whole of our small publisher library: subjects, operators, sinks and
// cancellables, and waiting for a publisher's end.

#include "platform/reactive/AnyCancellable.hpp"
#include "platform/reactive/Await.hpp"
#include "platform/reactive/Core.hpp"
#include "platform/reactive/Publisher.hpp"
#include "platform/reactive/Subjects.hpp"
