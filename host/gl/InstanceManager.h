#pragma once
// The per-type instance store of the GL layer: one shared object per C++ type (a fullscreen
// square, a fixed-function pipeline, the GPU reductions, ...), made on first lookup with the
// type's create function and kept until releaseAll(). The objects hold GL resources of the
// context that was current when they were made, so releaseAll() belongs before that context is
// destroyed; the host program and the test fixture use one context for the whole process.
#include <typeindex>

namespace Kestrion::GL
{
	class InstanceManagerBase
	{
	public:
		virtual ~InstanceManagerBase();

		/// The instance registered for `type`, made with `create` on first use (null if `create`
		/// returns null, in which case the next lookup tries again). Thread-safe; the GL work of the
		/// create function needs the context.
		static InstanceManagerBase* lookup(const std::type_index& type, InstanceManagerBase* (*create)());
		/// Destroys every instance (on the thread that owns the context).
		static void releaseAll();
	};
}
