#pragma once
// Data components: typed records of extra information attached to a data object or to one of its
// frames (display options, geometry, histograms, ...). A list holds at most one component per
// concrete type (frame/sdk/DataComponentList.h); the factory re-creates saved components by id.
#include "host/core/Configurable.h"

#include <concepts>
#include <memory>
#include <string>
#include <typeinfo>

namespace Kestrion
{
	class Data;
	class Properties;

	class DataComponentBase : public Configurable
	{
	public:
		DataComponentBase() = default;
		DataComponentBase(const DataComponentBase&) = default;
		DataComponentBase& operator=(const DataComponentBase&) = default;
		~DataComponentBase() override = default;

		/// The identifier under which the component is saved and created by the factory.
		virtual std::string id() const = 0;
		virtual std::unique_ptr<DataComponentBase> clone() const = 0;
		/// Copies the other component's content into this one; false when it cannot (another type).
		virtual bool assign(const DataComponentBase& other) = 0;
		virtual bool equals(const DataComponentBase& other) const = 0;
	};

	/// Error log of DataComponent<T>::clone for derived classes that lack their own clone.
	void logCloneRefused(const std::string& id);

	/// Equal configurations written by both components (used when a type has no operator==).
	bool equalConfigurations(const DataComponentBase& a, const DataComponentBase& b);

	/// Base of concrete components: clone is the copy constructor, assign the copy assignment and
	/// equals operator== (or, for types without one, equal configurations), each only between
	/// objects of exactly the same dynamic type. A class derived from a concrete component must
	/// override clone: the inherited one refuses (null and an error log) rather than slicing the
	/// copy down to T, which would change the component's type.
	template <class T>
	class DataComponent : public DataComponentBase
	{
	public:
		std::unique_ptr<DataComponentBase> clone() const override
		{
			if (typeid(*this) != typeid(T))
			{
				logCloneRefused(id());
				return nullptr;
			}
			return std::make_unique<T>(static_cast<const T&>(*this));
		}

		bool assign(const DataComponentBase& other) override
		{
			if (typeid(other) != typeid(*this))
				return false;
			if (&other != this)
				static_cast<T&>(*this) = static_cast<const T&>(other);
			return true;
		}

		bool equals(const DataComponentBase& other) const override
		{
			if (typeid(other) != typeid(*this))
				return false;
			if constexpr (std::equality_comparable<T>)
				return static_cast<const T&>(*this) == static_cast<const T&>(other);
			else
				return equalConfigurations(*this, other);
		}
	};


	/// Mixin of components that need to know the data object whose list holds them.
	class DataComponentWithParentInterface
	{
	public:
		virtual ~DataComponentWithParentInterface() = default;
		virtual void setParentData(const Data* data) = 0;
	};

	/// Base of components that are never saved: no id, and `assign` refuses, so adding a second
	/// one of a present type leaves the present one as it was (replace it with
	/// DataComponentList::replace instead).
	class TemporaryDataComponent : public DataComponentBase
	{
	public:
		std::string id() const final { return {}; }
		bool assign(const DataComponentBase&) override { return false; }
		bool equals(const DataComponentBase& other) const override { return &other == this; }
	};
}
