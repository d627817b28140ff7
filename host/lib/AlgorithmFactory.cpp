/*
 * Answers which registered algorithms fit a data list or a location, and creates one by its full
 * id. Registration in the header fills two lists, the table and the runnables, plus a map of
 * location tests whose keys also mark the input/output algorithms. The queries return pointers
 * into those deques, which grow at the back only, so a pointer stays valid for the factory's life
 * even when more is registered.
 */
#include "host/lib/AlgorithmFactory.h"

#include <algorithm>

namespace Kestrion
{
	AlgorithmFactory::AlgorithmFactory(std::string name, bool exclusive)
		: FactoryBase(std::move(name), exclusive)
	{
	}

	AlgorithmFactory::~AlgorithmFactory() = default;

	std::unique_ptr<Algorithm> AlgorithmFactory::instantiateAlgorithm(const std::string& id, const DataList& data) const
	{
		const Descriptor* d = algorithmDescriptor(id);
		// The test runs before create, and create itself gives null when construction throws a
		// std::exception, so callers must check the result.
		return d && d->compatible(data) ? d->create(data) : nullptr;
	}

	std::unique_ptr<IoAlgorithm> AlgorithmFactory::instantiateIoAlgorithm(const std::string& id, const DataList& data) const
	{
		const Descriptor* d = algorithmDescriptor(id);
		if (!d || !isIo(*d))
			return nullptr;
		auto algorithm = instantiateAlgorithm(id, data);
		if (auto* io = dynamic_cast<IoAlgorithm*>(algorithm.get()))
		{
			// Ownership moves to the pointer of the derived type; without the release both would
			// delete the object. After a failed cast the first pointer still owns it.
			algorithm.release();
			return std::unique_ptr<IoAlgorithm>(io);
		}
		return nullptr;
	}

	std::vector<const AlgorithmFactory::Descriptor*> AlgorithmFactory::compatibleDescriptors(const DataList& data) const
	{
		std::vector<const Descriptor*> out;
		for (const auto& d : m_descriptors)
			if (d.compatible(data))
				out.push_back(&d);
		return out;
	}

	std::vector<const AlgorithmFactory::Descriptor*> AlgorithmFactory::compatibleIoDescriptors(const DataList& data) const
	{
		std::vector<const Descriptor*> out;
		for (const auto& d : m_descriptors)
			if (isIo(d) && d.compatible(data))
				out.push_back(&d);
		return out;
	}

	std::vector<const AlgorithmFactory::Descriptor*> AlgorithmFactory::compatibleIoDescriptors(const std::string& location) const
	{
		std::vector<const Descriptor*> out;
		// An input/output algorithm without a location test has an empty function here, and
		// calling that would throw, so it is checked first.
		for (const auto& d : m_descriptors)
			if (auto it = m_ioLocations.find(d.id); it != m_ioLocations.end() && it->second && it->second(location))
				out.push_back(&d);
		return out;
	}

	const AlgorithmFactory::Descriptor* AlgorithmFactory::algorithmDescriptor(const std::string& id) const
	{
		for (const auto& d : m_descriptors)
			if (d.id == id)
				return &d;
		return nullptr;
	}

	std::vector<const AlgorithmFactory::Descriptor*> AlgorithmFactory::algorithmDescriptors() const
	{
		std::vector<const Descriptor*> out;
		for (const auto& d : m_descriptors)
			out.push_back(&d);
		return out;
	}

	std::vector<const AlgorithmFactory::Descriptor*> AlgorithmFactory::ioAlgorithmDescriptors() const
	{
		std::vector<const Descriptor*> out;
		for (const auto& d : m_descriptors)
			if (isIo(d))
				out.push_back(&d);
		return out;
	}

	std::string AlgorithmFactory::idOfType(const std::type_index& type) const
	{
		// Runnables are not in this map, and a class registered under two ids yields the later
		// one.
		auto it = m_typeMap.find(type);
		return it == m_typeMap.end() ? std::string() : it->second;
	}

	std::vector<const AlgorithmFactory::Descriptor*> AlgorithmFactory::runnableDescriptors() const
	{
		std::vector<const Descriptor*> out;
		for (const auto& d : m_runnable)
			out.push_back(&d);
		return out;
	}

	const AlgorithmFactory::Descriptor* AlgorithmFactory::runnableDescriptor(const std::string& id) const
	{
		for (const auto& d : m_runnable)
			if (d.id == id)
				return &d;
		return nullptr;
	}

	bool AlgorithmFactory::known(const std::string& id) const
	{
		// Expects the full id: factory "F" with id "x" registers "F.x". Searching both lists keeps
		// an id from being in the table and among the runnables at once.
		auto same = [&](const Descriptor& d) { return d.id == id; };
		return std::any_of(m_descriptors.begin(), m_descriptors.end(), same) || std::any_of(m_runnable.begin(), m_runnable.end(), same);
	}

	std::string AlgorithmFactory::refusalReason(const Descriptor& descriptor, const DataList& data) const
	{
		// An empty reason counts as none and falls through to the factory's.
		if (descriptor.incompatibility)
			if (std::string reason = descriptor.incompatibility(data); !reason.empty())
				return reason;
		return m_refusalReasons ? m_refusalReasons(descriptor, data) : std::string();
	}
}
