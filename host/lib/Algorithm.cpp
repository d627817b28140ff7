/*
 * Supplies the non-template half of the algorithm base: a list of user actions looked up by id, a
 * check of the current configuration against its limits, and the default answer on data deletion.
 */
#include "host/lib/Algorithm.h"

#include "host/core/Log.h"
#include "host/core/SettingLimits.h"

#include <algorithm>

namespace Kestrion
{
	Algorithm::~Algorithm() = default;

	void Algorithm::addAction(const std::string& id, const std::string& label, std::function<int()> run)
	{
		// The first registration of an id wins, so runAction has one candidate at most.
		if (std::any_of(m_actions.begin(), m_actions.end(), [&](const Action& a) { return a.id == id; }))
			return;
		m_actions.push_back(Action{id, label, std::move(run)});
	}

	std::optional<std::string> Algorithm::settingsProblem() const
	{
		Properties settings;
		configuration(&settings);
		return SettingLimits::firstProblem(settings);
	}

	bool Algorithm::survivesDataDeletion(const Data* data) const
	{
		// Compares addresses, so an equal copy of an input does not count.
		for (const Data* input : m_factoryInfo.data)
			if (input == data)
				return false;
		return true;
	}

	int Algorithm::runAction(const std::string& id)
	{
		for (const auto& action : m_actions)
			if (action.id == id)
				return action.run();
		Log::logLazy(Log::Error, "Algorithm", [&] { return "Unknown action '" + id + "'"; });
		return Unusable;
	}

	std::string Algorithm::statusText(int status)
	{
		switch (status)
		{
		// Matches isSuccess, which accepts Unknown as well.
		case Unknown:
		case Success:
			return "success";
		case Error:
			return "error";
		case Unusable:
			return "unusable input or settings";
		case Cancelled:
			return "cancelled";
		default:
			return "status " + std::to_string(status);
		}
	}
}
