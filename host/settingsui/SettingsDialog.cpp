/*
 * Holds the process-wide registry of plug-in settings, schema blocks and page generators, which
 * the settings windows look up by settings name.
 */
#include "host/settingsui/SettingsDialog.h"

namespace Kestrion
{
	Properties SettingsDialog::m_customSettingsSchema("CustomSettings");
	std::map<std::string, SettingsDialog::Generator> SettingsDialog::m_customSettingsWidgetGenerators;

	void SettingsDialog::addCustomSettings(std::unique_ptr<Properties> block)
	{
		if (block)
			m_customSettingsSchema.addSubProperties(std::move(block));
	}

	std::unique_ptr<SettingsDialog::CustomSettingsWidget> SettingsDialog::createPage(const std::string& settingsName)
	{
		// Uses find because [] would register a null generator for an unknown name.
		auto it = m_customSettingsWidgetGenerators.find(settingsName);
		return it == m_customSettingsWidgetGenerators.end() ? nullptr : it->second();
	}
}
