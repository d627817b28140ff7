#pragma once
// A named list of algorithm descriptors. Each descriptor knows whether its algorithm can run on a
// data list and how to create it there; the host knows each algorithm by "<factory>.<id>".
//
// registerAlgorithm<T> is compiled into the registering library: T provides
//   static bool createCompatible(const DataList&, Algorithm** out)
// which answers whether T runs on the list and, with a non-null `out`, creates it. An IoAlgorithm
// may also provide `static bool supportsLocation(const std::string&)`, which lets the host pick it
// for a file given on its command line, and any T may provide
//   static std::string incompatibility(const DataList&)
// which says why it does not run on a list (empty when it does). Without it, the factory's
// refusal reasons (setRefusalReasons) say so from the kinds of inputs the algorithm takes.
//
// registerRunnable<T> offers an algorithm that the factory's table leaves out (one a panel or
// another algorithm makes) to hosts that run algorithms by id; it is not among
// algorithmDescriptors().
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
			/// The algorithm's own reason for refusing a list; null when it gives none.
			std::function<std::string(const DataList&)> incompatibility;
		};

		/// Why an algorithm refuses a list, from what a factory knows about its kinds of inputs.
		using RefusalReasons = std::function<std::string(const Descriptor&, const DataList&)>;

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
		/// Algorithms that run by id though the table leaves them out (registerRunnable).
		std::vector<const Descriptor*> runnableDescriptors() const;
		const Descriptor* runnableDescriptor(const std::string& id) const;
		/// Whether the algorithm of that full id reads or writes a location (an IoAlgorithm).
		bool isIoAlgorithm(const std::string& id) const { return m_ioLocations.count(id) > 0; }

		/// Why the descriptor's algorithm does not run on the list: its own reason, else the one the
		/// factory's refusal reasons give; empty when neither says more than that it does not.
		std::string refusalReason(const Descriptor& descriptor, const DataList& data) const;
		void setRefusalReasons(RefusalReasons reasons) { m_refusalReasons = std::move(reasons); }

		/// The full id under which an algorithm's class was registered; empty when not registered.
		std::string idOfType(const std::type_index& type) const;

		template <class T>
		void registerAlgorithm(std::string id, std::string name, Flags<Descriptor::AlgorithmAttributes> attributes = {}, std::optional<Properties> defaults = std::nullopt);
		template <class T>
		void registerRunnable(std::string id, std::string name);

	private:
		template <class T>
		Descriptor describe(std::string id, std::string name, Flags<Descriptor::AlgorithmAttributes> attributes, std::optional<Properties> defaults);
		bool known(const std::string& id) const;

		bool isIo(const Descriptor& d) const { return m_ioLocations.count(d.id) > 0; }

		std::deque<Descriptor> m_descriptors;
		std::unordered_map<std::type_index, std::string> m_typeMap;
		/// Full ids of input/output algorithms, with their location test (may be empty).
		std::unordered_map<std::string, std::function<bool(const std::string&)>> m_ioLocations;
		std::deque<Descriptor> m_runnable;
		RefusalReasons m_refusalReasons;
	};

	template <class T>
	AlgorithmFactory::Descriptor AlgorithmFactory::describe(std::string id, std::string name, Flags<Descriptor::AlgorithmAttributes> attributes, std::optional<Properties> defaults)
	{
		Descriptor d;
		d.id = id;
		d.name = name;
		d.attributes = attributes;
		d.compatible = [](const DataList& data) { return T::createCompatible(data, nullptr); };
		if constexpr (requires(const DataList& data) { { T::incompatibility(data) } -> std::convertible_to<std::string>; })
			d.incompatibility = [](const DataList& data) { return std::string(T::incompatibility(data)); };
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
		return d;
	}

	template <class T>
	void AlgorithmFactory::registerAlgorithm(std::string id, std::string name, Flags<Descriptor::AlgorithmAttributes> attributes, std::optional<Properties> defaults)
	{
		if (!this->name().empty())
			id = this->name() + "." + id;
		if (known(id))
		{
			Log::logLazy(Log::Warning, "AlgorithmFactory", [&] { return "Algorithm already registered: " + id; });
			return;
		}
		m_descriptors.push_back(describe<T>(id, std::move(name), attributes, std::move(defaults)));
		m_typeMap[std::type_index(typeid(T))] = id;
	}

	template <class T>
	void AlgorithmFactory::registerRunnable(std::string id, std::string name)
	{
		if (!this->name().empty())
			id = this->name() + "." + id;
		if (known(id))
		{
			Log::logLazy(Log::Warning, "AlgorithmFactory", [&] { return "Algorithm already registered: " + id; });
			return;
		}
		m_runnable.push_back(describe<T>(id, std::move(name), {}, std::nullopt));
	}
}
