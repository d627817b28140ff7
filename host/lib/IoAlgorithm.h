#pragma once
// An algorithm that reads or writes a location (file or folder). It takes its defaults from the
// sub-block "IoAlgorithm" of the host's global settings when the factory creates it.
#include "host/lib/Algorithm.h"

#include <string>

namespace Kestrion
{
	class IoAlgorithm : public Algorithm
	{
	public:
		/// Configures the algorithm from the global settings block "IoAlgorithm", when present.
		virtual void configureFromGlobalSettings();

		virtual void setLocation(const std::string& location) { m_location = location; }
		const std::string& location() const { return m_location; }

	private:
		std::string m_location;
	};
}
