#pragma once
// The Python plug-in's page in the host's settings dialog: the record's parameters, with the active
// environment chosen from the known ones, and a notice that a restart is needed while the chosen
// environment differs from the one the page was opened with.
#include "host/settingsui/PropertiesWidget.h"
#include "host/settingsui/SettingsDialog.h"
#include "python/ActiveEnvironmentControl.h"

#include <QLabel>

#include <string>

namespace Kestrion
{
	class PythonSettingsWidget : public SettingsDialog::CustomSettingsWidget
	{
	public:
		PythonSettingsWidget();
		~PythonSettingsWidget() override;

		void configure(const Properties* properties) override;
		void configuration(Properties* properties) const override;

		ActiveEnvironmentControl* control() const { return m_control; }
		QLabel* noticeLabel() const { return m_noticeLabel; }
		PropertiesWidget* propertiesWidget() const { return m_propertiesWidget; }

	private:
		PropertiesWidget* m_propertiesWidget = nullptr;
		ActiveEnvironmentControl* m_control = nullptr;
		QLabel* m_noticeLabel = nullptr;
		std::string m_activeEnvironment;
	};
}
