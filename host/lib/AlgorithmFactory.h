#pragma once
// A named list of algorithm descriptors. Each descriptor knows whether its algorithm can run on a
// data list and how to create it there; the host knows each algorithm by "<factory>.<id>".
//
// registerAlgorithm<T> is compiled into the registering library: T provides
//   static bool createCompatible(const DataList&, Algorithm** out)
// which answers whether T runs on the list and, with a non-null `out`, creates it. An IoAlgorithm
// may also provide `static bool supportsLocation(const std::string&)`, which lets the host pick it
// for a file given on its command line.
#include "host/core/Log.h"
#include "host/core/Properties.h"
#include "host/core/StringUtils.h"
#include "host/lib/Algorithm.h"
#include "host/lib/FactoryBase.h"
#include "host/lib/IoAlgorithm.h"

#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <vector>

namespace Kestrion
{
	class AlgorithmFactory : public FactoryBase
	{
	public:
		struct Descriptor
		{
			enum AlgorithmAttributes : std::uint32_t
			{
				NoAttributes = 0
			};

			std::string id;
			std::string name;
			Flags<AlgorithmAttributes> attributes;
			std::function<std::unique_ptr<Algorithm>(const DataList&)> create;
			std::function<bool(const DataList&)> compatible;
		};

		AlgorithmFactory(std::string name, bool exclusive);
		~AlgorithmFactory() override;

		/// Creates the algorithm of that full id on the list; null when unknown or not compatible.
		virtual std::unique_ptr<Algorithm> instantiateAlgorithm(const std::string& id, const DataList& data) const;
		virtual std::unique_ptr<IoAlgorithm> instantiateIoAlgorithm(const std::string& id, const DataList& data) const;
		virtual std::vector<const Descriptor*> compatibleDescriptors(const DataList& data) const;
		virtual std::vector<const Descriptor*> compatibleIoDescriptors(const DataList& data) const;
		/// Input/output algorithms that declare they handle this location.
		virtual std::vector<const Descriptor*> compatibleIoDescriptors(const std::string& location) const;
		virtual const Descriptor* algorithmDescriptor(const std::string& id) const;
		virtual std::vector<const Descriptor*> algorithmDescriptors() const;
		virtual std::vector<const Descriptor*> ioAlgorithmDescriptors() const;

		/// The full id under which an algorithm's class was registered; empty when not registered.
		std::string idOfType(const std::type_index& type) const;

		template <class T>
		void registerAlgorithm(std::string id, std::string name, Flags<Descriptor::AlgorithmAttributes> attributes = {}, std::optional<Properties> defaults = std::nullopt);

	private:
		bool isIo(const Descriptor& d) const { return m_ioLocations.count(d.id) > 0; }

		std::deque<Descriptor> m_descriptors;
		std::unordered_map<std::type_index, std::string> m_typeMap;
		/// Full ids of input/output algorithms, with their location test (may be empty).
		std::unordered_map<std::string, std::function<bool(const std::string&)>> m_ioLocations;
	};

	template <class T>
	void AlgorithmFactory::registerAlgorithm(std::string id, std::string name, Flags<Descriptor::AlgorithmAttributes> attributes, std::optional<Properties> defaults)
	{
		if (!this->name().empty())
			id = this->name() + "." + id;
		for (const auto& d : m_descriptors)
			if (d.id == id)
			{
				Log::logLazy(Log::Warning, "AlgorithmFactory", [&] { return "Algorithm already registered: " + id; });
				return;
			}

		Descriptor d;
		d.id = id;
		d.name = name;
		d.attributes = attributes;
		d.compatible = [](const DataList& data) { return T::createCompatible(data, nullptr); };
		d.create = [id, name, defaults = std::move(defaults)](const DataList& data) -> std::unique_ptr<Algorithm> {
			Algorithm* created = nullptr;
			try
			{
				T::createCompatible(data, &created);
			}
			catch (const std::exception& e)
			{
				Log::logLazy(Log::Error, "", [&] { return "Cannot create algorithm " + name + ": " + e.what(); });
				return nullptr;
			}
			std::unique_ptr<Algorithm> algorithm(created);
			if (!algorithm)
				return nullptr;
			std::string displayName = name;
			if (auto parts = String::split(name); !parts.empty())
				displayName = parts.back();
			algorithm->setFactoryInfo(Algorithm::FactoryInfo{id, displayName, data});
			if (auto* io = dynamic_cast<IoAlgorithm*>(algorithm.get()))
				io->configureFromGlobalSettings();
			if (defaults)
				algorithm->configure(&*defaults);
			return algorithm;
		};
		if constexpr (std::is_base_of_v<IoAlgorithm, T>)
		{
			std::function<bool(const std::string&)> supports;
			if constexpr (requires(const std::string& s) { { T::supportsLocation(s) } -> std::convertible_to<bool>; })
				supports = [](const std::string& location) { return T::supportsLocation(location); };
			m_ioLocations[id] = std::move(supports);
		}
		m_descriptors.push_back(std::move(d));
		m_typeMap[std::type_index(typeid(T))] = id;
	}
}
