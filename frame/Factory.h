#pragma once
// Registry of products by name: linear operators, optimisation problems, solvers and geometry
// generators are created by name, and callers ask which names fit the objects they have.
//
// Arguments are passed as declared: references stay references, a move-only value is taken by
// rvalue reference, so that a failed lookup leaves it with the caller. Name lists come back in the
// iteration order of the hash map that holds the names; choice lists shown to the user and every
// "first compatible name" follow that order, so the container must not change.
#include "host/core/Log.h"

#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

namespace Kestrion::CT
{
	namespace detail
	{
		/// References as they are, values by rvalue reference.
		template <class A>
		using Param = std::conditional_t<std::is_reference_v<A>, A, A&&>;
		template <class A>
		using ConstParam = const std::remove_reference_t<A>&;

		template <class Product, class... Args>
		class Creator
		{
		public:
			virtual ~Creator() = default;
			virtual std::unique_ptr<Product> create(Param<Args>... args) const = 0;
			virtual bool isCompatible(ConstParam<Args>... args) const = 0;
		};

		template <class T, class Product, class... Args>
		class CreatorImpl : public Creator<Product, Args...>
		{
		public:
			using BuilderFunc = std::function<std::unique_ptr<T>(Param<Args>...)>;
			using CompatibleFunc = std::function<bool(ConstParam<Args>...)>;

			CreatorImpl(BuilderFunc builder, CompatibleFunc compatible)
				: m_builder(std::move(builder))
				, m_compatible(std::move(compatible))
			{
			}

			std::unique_ptr<Product> create(Param<Args>... args) const override { return m_builder(std::forward<Param<Args>>(args)...); }
			bool isCompatible(ConstParam<Args>... args) const override { return !m_compatible || m_compatible(args...); }

		private:
			BuilderFunc m_builder;
			CompatibleFunc m_compatible;
		};
	}

	template <class Product, class... Args>
	class Factory
	{
	public:
		template <class T>
		using BuilderFunc = typename detail::CreatorImpl<T, Product, Args...>::BuilderFunc;
		template <class T>
		using CompatibleFunc = typename detail::CreatorImpl<T, Product, Args...>::CompatibleFunc;

		Factory() = default;
		Factory(const Factory&) = delete;
		Factory& operator=(const Factory&) = delete;
		virtual ~Factory() = default;

		/// Stores the creator under a new name; a name already present keeps its first creator.
		template <class T>
		void registerType(const std::string& name, BuilderFunc<T> builder, CompatibleFunc<T> compatible = {})
		{
			if (m_creators.count(name))
			{
				Log::logLazy(Log::Warning, "CT.Factory", [&] { return "Skipping type registration: '" + name + "' is already registered"; });
				return;
			}
			m_creators.emplace(name, std::make_unique<detail::CreatorImpl<T, Product, Args...>>(std::move(builder), std::move(compatible)));
		}

		/// A new product of that name; null, with an error logged, when the name is unknown.
		virtual std::unique_ptr<Product> create(const std::string& name, detail::Param<Args>... args) const
		{
			const auto* creator = find(name);
			return creator ? creator->create(std::forward<detail::Param<Args>>(args)...) : nullptr;
		}

		virtual bool isCompatible(const std::string& name, detail::ConstParam<Args>... args) const
		{
			const auto* creator = find(name);
			return creator && creator->isCompatible(args...);
		}

		virtual std::vector<std::string> availableTypes() const
		{
			std::vector<std::string> names;
			for (const auto& [name, creator] : m_creators)
				names.push_back(name);
			return names;
		}

		virtual std::vector<std::string> compatibleTypes(detail::ConstParam<Args>... args) const
		{
			std::vector<std::string> names;
			for (const auto& [name, creator] : m_creators)
				if (creator->isCompatible(args...))
					names.push_back(name);
			return names;
		}

		virtual bool hasType(const std::string& name) const { return m_creators.count(name) > 0; }

	private:
		const detail::Creator<Product, Args...>* find(const std::string& name) const
		{
			auto it = m_creators.find(name);
			if (it != m_creators.end())
				return it->second.get();
			Log::logLazy(Log::Error, "CT.Factory", [&] { return name + " is not a registered type."; });
			return nullptr;
		}

		std::unordered_map<std::string, std::unique_ptr<detail::Creator<Product, Args...>>> m_creators;
	};

	/// One process-wide object of T, made on first use and destroyed with the library.
	template <class T>
	class Singleton
	{
	public:
		static T& instance()
		{
			static T object;
			return object;
		}
	};
}
