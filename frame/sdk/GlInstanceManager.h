#pragma once
// Per-type shared GL objects: a class T deriving from InstanceManager<T> is reached through
// InstanceManager<T>::get(), which makes the one instance on first use.
#include "host/gl/InstanceManager.h"

#include <typeinfo>

namespace Kestrion::GL
{
	template <class T>
	class InstanceManager : public InstanceManagerBase
	{
	public:
		/// Makes a default-constructed T; handed to InstanceManagerBase::lookup.
		static InstanceManagerBase* createFunc() { return new T(); }
		/// The shared instance of T.
		static T* get() { return static_cast<T*>(lookup(std::type_index(typeid(T)), &createFunc)); }
	};
}
