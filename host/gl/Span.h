#pragma once
// A non-owning view of contiguous elements; the standard span under the host's name.
#include <span>

namespace Kestrion::Utils
{
	template <class T>
	using Span = std::span<T>;
}
