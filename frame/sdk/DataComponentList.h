#pragma once
// The list of data components of a data object (or of one frame of an image set).
//
// The templates add, get and getOrCreate keep at most one component per exact dynamic type
// (components defined in Python, which share one class, at most one per id): adding a component
// whose type is present copies its content into the present one and returns that one. The given
// component then never belongs to the list and is destroyed with the caller's unique_ptr, so a
// raw pointer the caller took from it before the call must not be used afterwards; use the
// returned pointer. Lookups compare exact dynamic types, never base or derived types.
#include "frame/sdk/SignalImpl.h"
#include "host/lib/DataComponent.h"

#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

namespace Kestrion
{
	class Data;

	class DataComponentList
	{
	public:
		using Components = std::vector<std::unique_ptr<DataComponentBase>>;

		explicit DataComponentList(Data* owner = nullptr);
		~DataComponentList();
		DataComponentList(const DataComponentList&) = delete;
		DataComponentList& operator=(const DataComponentList&) = delete;

		/// Emitted when a component is appended or removed.
		SignalImpl<false> signalChanged;

		/// Hands a component to the list; returns the component the list holds afterwards (the
		/// given one, or the present one of the same type that took over its content), null for null.
		template <class T>
		T* add(std::unique_ptr<T> component)
		{
			if (!component)
				return nullptr;
			for (auto& present : m_components)
				if (matches(*present, *component))
				{
					present->assign(*component);
					return static_cast<T*>(present.get());
				}
			return static_cast<T*>(append(std::move(component)));
		}

		/// The component of exact type T, or null.
		template <class T>
		T* get() const
		{
			for (auto& present : m_components)
			{
				// Bound first: typeid of a dereference is evaluated, and reads as if it might not be.
				const DataComponentBase& component = *present;
				if (typeid(component) == typeid(T))
					return static_cast<T*>(present.get());
			}
			return nullptr;
		}

		/// The component of exact type T, created from `args` and added when missing.
		template <class T, class... Args>
		T& getOrCreate(Args&&... args)
		{
			if (T* present = get<T>())
				return *present;
			return *add(std::make_unique<T>(std::forward<Args>(args)...));
		}

		/// Removes the present component of T's exact type (if any) and appends the given one; for
		/// components whose assign refuses (temporary ones) this is the way to update them. Null removes only.
		template <class T>
		T* replace(std::unique_ptr<T> component)
		{
			if (T* present = get<T>())
				remove(present);
			return component ? static_cast<T*>(append(std::move(component))) : nullptr;
		}

		/// Removes and destroys the first component of exact type T; false when there is none.
		template <class T>
		bool erase()
		{
			T* present = get<T>();
			return present && remove(present);
		}

		/// The first component with this id, or null.
		DataComponentBase* get(std::string_view id) const;
		/// Removes and destroys a component of this list; false when it is not in the list.
		bool remove(const DataComponentBase* component);
		/// Takes a component out of the list without destroying it; null when it is not in the list.
		std::unique_ptr<DataComponentBase> take(const DataComponentBase* component);
		void clear();
		/// Adds clones of the other list's components (through add, so present types are updated).
		void addClonesOf(const DataComponentList& other);
		/// Makes this list a copy of the other: its own components go, clones of the other's come
		/// in their order (assigning a list to itself changes nothing).
		void assign(const DataComponentList& other);

		size_t size() const { return m_components.size(); }
		bool empty() const { return m_components.empty(); }
		DataComponentBase* at(size_t i) const { return m_components[i].get(); }
		const Components& components() const { return m_components; }
		Components::const_iterator begin() const { return m_components.begin(); }
		Components::const_iterator end() const { return m_components.end(); }

		Data* owner() const { return m_owner; }

	private:
		/// Python-defined components share one class and are told apart by id only.
		static bool matches(const DataComponentBase& present, const DataComponentBase& candidate)
		{
			if (std::string_view(typeid(candidate).name()).find("PyDataComponent") != std::string_view::npos)
				return present.id() == candidate.id();
			return typeid(present) == typeid(candidate);
		}

		/// Tells the component its data object before anybody hears about it, then appends and signals.
		DataComponentBase* append(std::unique_ptr<DataComponentBase> component)
		{
			if (auto* withParent = dynamic_cast<DataComponentWithParentInterface*>(component.get()))
				withParent->setParentData(m_owner);
			m_components.push_back(std::move(component));
			DataComponentBase* added = m_components.back().get();
			signalChanged.emitSignal();
			return added;
		}

		Components m_components;
		Data* m_owner = nullptr;
	};
}
