#include "host/core/Configurable.h"

#include "host/core/ParameterBase.h"
#include "host/core/Properties.h"

#include <algorithm>
#include <mutex>
#include <unordered_map>

namespace Kestrion
{
	ParameterBase::ParameterBase(std::string name)
		: m_name(std::move(name))
	{
	}

	ParameterBase::~ParameterBase()
	{
		if (m_owner)
			m_owner->unregisterParameter(this);
		signalValueChanged.disconnectAll();
	}

	std::string ParameterBase::attribute(const std::string& key) const
	{
		auto it = m_attributes.find(key);
		return it == m_attributes.end() ? std::string() : it->second;
	}

	void ParameterBase::setParentFromCopy(const ParameterBase& source)
	{
		Configurable* sourceOwner = source.m_owner;
		if (!sourceOwner || m_owner)
			return;
		Configurable* copy = ParameterCopyHelper::get().copyOf(sourceOwner);
		if (!copy)
			return;
		// Only a member copied as part of its owner qualifies: it sits at the same offset inside
		// the copy as the source parameter inside the original.
		auto offset = [](const void* member, const void* owner) { return reinterpret_cast<const char*>(member) - reinterpret_cast<const char*>(owner); };
		if (offset(this, copy) == offset(&source, sourceOwner))
			copy->registerParameter(this);
	}

	Configurable::Configurable() = default;

	Configurable::Configurable(const Configurable& other) { ParameterCopyHelper::get().beginCopy(&other, this); }

	Configurable::~Configurable()
	{
		ParameterCopyHelper::get().forgetOwner(this);
		for (auto& c : m_forwarding)
			if (c)
				c->disconnect();
		for (auto* p : m_parameters)
			p->m_owner = nullptr;
	}

	void Configurable::registerParameter(ParameterBase* parameter)
	{
		if (!parameter || std::find(m_parameters.begin(), m_parameters.end(), parameter) != m_parameters.end())
			return;
		if (parameter->m_owner && parameter->m_owner != this)
			parameter->m_owner->unregisterParameter(parameter);
		parameter->m_owner = this;
		m_parameters.push_back(parameter);
		m_forwarding.push_back(parameter->signalValueChanged.connect([this] { signalParametersChanged.emitSignal(); }));
	}

	void Configurable::unregisterParameter(ParameterBase* parameter)
	{
		auto it = std::find(m_parameters.begin(), m_parameters.end(), parameter);
		if (it == m_parameters.end())
			return;
		size_t index = size_t(it - m_parameters.begin());
		if (m_forwarding[index])
			m_forwarding[index]->disconnect();
		m_forwarding.erase(m_forwarding.begin() + std::ptrdiff_t(index));
		m_parameters.erase(it);
		parameter->m_owner = nullptr;
	}

	ParameterBase* Configurable::parameter(std::string_view name) const
	{
		for (auto* p : m_parameters)
			if (p->name() == name)
				return p;
		return nullptr;
	}

	void Configurable::configure(const Properties* properties)
	{
		if (!properties)
			return;
		// A parameter's reaction may register or remove parameters; walk a snapshot.
		auto parameters = m_parameters;
		for (auto* p : parameters)
			if (std::find(m_parameters.begin(), m_parameters.end(), p) != m_parameters.end())
				p->configure(properties);
	}

	void Configurable::configuration(Properties* properties) const
	{
		if (!properties)
			return;
		for (auto* p : m_parameters)
			p->configuration(properties);
	}

	struct ParameterCopyHelper::Impl
	{
		mutable std::mutex mutex;
		std::unordered_map<const Configurable*, Configurable*> copies;
	};

	ParameterCopyHelper& ParameterCopyHelper::get()
	{
		// Never destroyed: owners that are themselves static may die after any other static.
		static ParameterCopyHelper* helper = new ParameterCopyHelper;
		return *helper;
	}

	ParameterCopyHelper::ParameterCopyHelper()
		: m_impl(std::make_unique<Impl>())
	{
	}

	ParameterCopyHelper::~ParameterCopyHelper()
	{
		std::lock_guard lock(m_impl->mutex);
		m_impl->copies.clear();
	}

	void ParameterCopyHelper::beginCopy(const Configurable* source, Configurable* copy)
	{
		std::lock_guard lock(m_impl->mutex);
		m_impl->copies[source] = copy;
	}

	void ParameterCopyHelper::forgetOwner(const Configurable* owner)
	{
		std::lock_guard lock(m_impl->mutex);
		m_impl->copies.erase(owner);
		std::erase_if(m_impl->copies, [&](const auto& kv) { return kv.second == owner; });
	}

	Configurable* ParameterCopyHelper::copyOf(const Configurable* source) const
	{
		std::lock_guard lock(m_impl->mutex);
		auto it = m_impl->copies.find(source);
		return it == m_impl->copies.end() ? nullptr : it->second;
	}

	void ParameterCopyHelper::clearParentInfo(const ParameterBase* parameter)
	{
		if (parameter && parameter->owner())
			forgetOwner(parameter->owner());
	}
}
