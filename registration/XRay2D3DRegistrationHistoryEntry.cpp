#include "registration/XRay2D3DRegistrationHistoryEntry.h"

#include "data/ConeBeamGeometry.h"
#include "host/core/Log.h"

#include <cctype>
#include <charconv>
#include <map>
#include <string_view>

namespace Kestrion::CT
{
	namespace
	{
		const std::vector<PropertiesDetail::Attribute> kKeepBlock = {{"doNotDeleteIfEmpty", "1"}};

		/// Writes `content` as the sub-block `name` of p, kept even when empty.
		void writeBlock(Properties& p, const std::string& name, const Properties& content)
		{
			Properties* block = p.subProperties(name, true);
			*block = content;
			block->setName(name);
			block->setAttributes(kKeepBlock);
		}

		/// The shot number of a "Shot<n>" block name: decimal digits after optional blanks and a
		/// sign, anything after them ignored; empty when there is no number or it is out of range.
		std::optional<int> shotNumber(std::string_view rest)
		{
			size_t i = 0;
			while (i < rest.size() && std::isspace(static_cast<unsigned char>(rest[i])))
				++i;
			if (i < rest.size() && rest[i] == '+')
				++i;
			long long value = 0;
			const auto [end, ec] = std::from_chars(rest.data() + i, rest.data() + rest.size(), value);
			if (ec != std::errc() || end == rest.data() + i)
				return std::nullopt;
			if (value < 0 || value >= XRay2D3DRegistrationHistoryEntry::maxShotBlocks)
				return std::nullopt;
			return int(value);
		}
	}

	void detail::mergeProperties(Properties& to, const Properties& from)
	{
		for (const auto& entry : from.entries())
			to.setEntry(entry);
		std::map<std::string, size_t> rank;
		for (const Properties* block : from.subPropertiesList())
		{
			const size_t wanted = rank[block->name()]++;
			Properties* target = nullptr;
			size_t seen = 0;
			for (Properties* mine : to.subPropertiesList())
				if (mine->name() == block->name() && seen++ == wanted)
				{
					target = mine;
					break;
				}
			if (!target)
			{
				target = to.addSubProperties(block->name());
				target->setAttributes(block->attributes());
			}
			mergeProperties(*target, *block);
		}
	}

	void detail::TrivialConfigurable::configuration(Properties* p) const
	{
		if (!p)
			return;
		const std::string name = p->name();
		const auto attributes = p->attributes();
		*p = m_properties;
		p->setName(name);
		p->setAttributes(attributes);
	}

	XRay2D3DRegistrationHistoryEntry::XRay2D3DRegistrationHistoryEntry()
		: m_geometry(std::make_unique<ConeBeamGeometry>())
	{
	}

	XRay2D3DRegistrationHistoryEntry::XRay2D3DRegistrationHistoryEntry(int id, const ConeBeamGeometry& geometry, ComputationPhase phase)
		: m_id(id)
		, m_phase(phase)
		, m_geometry(std::make_unique<ConeBeamGeometry>(geometry))
	{
	}

	XRay2D3DRegistrationHistoryEntry::XRay2D3DRegistrationHistoryEntry(XRay2D3DRegistrationHistoryEntry&& other) noexcept
		: Configurable()
		, m_id(other.m_id)
		, m_phase(other.m_phase)
		, m_comment(std::move(other.m_comment))
		, m_geometry(std::exchange(other.m_geometry, std::make_unique<ConeBeamGeometry>()))
		, m_shots(std::move(other.m_shots))
	{
		m_volume.properties() = std::move(other.m_volume.properties());
		m_initialization.properties() = std::move(other.m_initialization.properties());
	}

	XRay2D3DRegistrationHistoryEntry& XRay2D3DRegistrationHistoryEntry::operator=(XRay2D3DRegistrationHistoryEntry&& other) noexcept
	{
		if (this == &other)
			return *this;
		m_id = other.m_id;
		m_phase = other.m_phase;
		m_comment = std::move(other.m_comment);
		std::swap(m_geometry, other.m_geometry);
		m_shots = std::move(other.m_shots);
		m_volume.properties() = std::move(other.m_volume.properties());
		m_initialization.properties() = std::move(other.m_initialization.properties());
		return *this;
	}

	XRay2D3DRegistrationHistoryEntry::~XRay2D3DRegistrationHistoryEntry() = default;

	std::string XRay2D3DRegistrationHistoryEntry::phaseText(int phase)
	{
		switch (phase)
		{
			case Original: return "Original";
			case Initialization: return "Initialization";
			case Optimized: return "Optimized";
			default: return "Unknown ";
		}
	}

	void XRay2D3DRegistrationHistoryEntry::configuration(Properties* p) const
	{
		if (!p)
			return;
		p->setParam("id", m_id, -1);
		p->setParam("computationPhase", m_phase, 0);
		p->setParam("comment", m_comment, std::string());
		Properties geometry;
		m_geometry->configuration(&geometry);
		writeBlock(*p, "Geometry", geometry);
		writeBlock(*p, "Volume", m_volume.properties());
		writeBlock(*p, "Initialization", m_initialization.properties());
		for (size_t i = 0; i < m_shots.size(); ++i)
		{
			const std::string name = "Shot" + std::to_string(i);
			Properties* block = p->subProperties(name, true);
			*block = m_shots[i];
			block->setName(name);
		}
	}

	void XRay2D3DRegistrationHistoryEntry::configure(const Properties* p)
	{
		if (!p)
			return;
		p->param("id", m_id);
		int phase = m_phase;
		if (p->param("computationPhase", phase))
			m_phase = phase;
		p->param("comment", m_comment);
		if (const Properties* g = p->subProperties("Geometry"))
			m_geometry->configure(g);
		if (const Properties* v = p->subProperties("Volume"))
			m_volume.configure(v);
		if (const Properties* init = p->subProperties("Initialization"))
			m_initialization.configure(init);
		for (const Properties* block : p->subPropertiesList())
		{
			const std::string& name = block->name();
			if (name.rfind("Shot", 0) != 0)
				continue;
			const std::optional<int> n = shotNumber(std::string_view(name).substr(4));
			if (!n)
			{
				Log::log(Log::Error, "", "Invalid shot property" + name);
				continue;
			}
			if (size_t(*n) >= m_shots.size())
				m_shots.resize(size_t(*n) + 1);
			detail::mergeProperties(m_shots[size_t(*n)], *block);
		}
	}
}
