#pragma once
// The host's own libraries (registration, segmentation, DICOM, machine learning) take part in
// plug-in dependencies like any plug-in, so that a plug-in can name them. The host program adds
// them to its loader before it loads the plug-in folder.
#include "host/core/PluginBase.h"

namespace Kestrion
{
	class PluginHostLibrary : public PluginBase
	{
	public:
		PluginHostLibrary(std::string id, std::string description)
			: m_id(std::move(id))
			, m_description(std::move(description))
		{
		}

		const std::string& id() const { return m_id; }
		std::string author() const override { return "Kestrion host"; }
		std::string description() const override { return m_description; }
		/// The library registers what it offers when it is loaded; nothing is left to do.
		int init() override { return 0; }

	private:
		std::string m_id;
		std::string m_description;
	};
}
