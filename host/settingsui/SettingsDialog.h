#pragma once
// The host's settings dialog as plug-ins use it: plug-ins add the schema block of their settings
// and a generator of their own page, both under their settings name. The dialog makes a page when
// it shows that block, configures the page with the stored block, and asks it for the edited block
// when the user applies.
#include "host/core/Configurable.h"
#include "host/core/GlobalSettings.h"
#include "host/core/Properties.h"

#include <QWidget>

#include <map>
#include <memory>
#include <string>

namespace Kestrion
{
	class SettingsDialog
	{
	public:
		/// A plug-in's page.
		class CustomSettingsWidget : public QWidget, public Configurable
		{
		public:
			using QWidget::QWidget;
			/// Refreshes the page from outside changes; 0 when nothing changed.
			virtual int updateWidget() { return 0; }
		};

		/// A plain function, so that a registration outliving its plug-in's library holds no code
		/// of it that runs at exit.
		using Generator = std::unique_ptr<CustomSettingsWidget> (*)();

		/// Schema blocks of the plug-ins' settings, one sub-block per settings name.
		static Properties m_customSettingsSchema;
		static std::map<std::string, Generator> m_customSettingsWidgetGenerators;

		/// Appends a schema block (named by its settings name), taking ownership.
		static void addCustomSettings(std::unique_ptr<Properties> block);

		/// Registers (or replaces) the page generator of the settings S: pages of type W.
		template <class S, class W>
		static void addCustomSettingsWidget()
		{
			m_customSettingsWidgetGenerators[GlobalSettings::settingsName<S>()] = +[]() -> std::unique_ptr<CustomSettingsWidget> { return std::make_unique<W>(); };
		}

		/// A new page for the settings name; null when none is registered.
		static std::unique_ptr<CustomSettingsWidget> createPage(const std::string& settingsName);
	};
}
