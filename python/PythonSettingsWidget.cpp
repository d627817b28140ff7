/*
 * Builds the settings page from a generic parameter panel, a dedicated control for the active
 * environment and a restart notice below them. The control's change signal shows or hides the
 * notice by comparing the new text with the remembered environment. Both configure and
 * configuration serve the panel and the control.
 */
#include "python/PythonSettingsWidget.h"

#include <QCoreApplication>
#include <QVBoxLayout>

namespace Kestrion
{
	PythonSettingsWidget::PythonSettingsWidget()
	{
		m_propertiesWidget = new PropertiesWidget(nullptr, this, nullptr);
		auto control = std::make_unique<ActiveEnvironmentControl>("activeEnvironment");
		// Ownership moves into the panel with the next call, so the plain pointer is taken before
		// it.
		m_control = control.get();
		m_propertiesWidget->setParamControl("activeEnvironment", std::make_unique<LabeledParamControl>(std::move(control), "Python Environment", ""));
		m_noticeLabel = new QLabel(QCoreApplication::translate("QWidget", "A restart of the software is required for the changes to take effect."), this);
		m_noticeLabel->hide();
		m_noticeLabel->setAlignment(Qt::AlignHCenter | Qt::AlignVCenter);
		m_noticeLabel->setStyleSheet("\n\t\t\t\t\tQLabel {\n\t\t\t\t\t\tfont-weight: bold;\n\t\t\t\t\t}\n\t\t\t\t");
		m_control->activeEnvironmentChanged.connect([this](std::string text) { m_noticeLabel->setVisible(text != m_activeEnvironment); });
		auto* layout = new QVBoxLayout(this);
		layout->addWidget(m_propertiesWidget);
		layout->addWidget(m_noticeLabel);
	}

	PythonSettingsWidget::~PythonSettingsWidget()
	{
		// The control's signal reaches this page; no emission after the page is gone.
		m_control->activeEnvironmentChanged.disconnectAll();
	}

	void PythonSettingsWidget::configure(const Properties* properties)
	{
		if (!properties)
			return;
		// Only the first non-empty value is remembered; later calls leave it, so the notice still
		// compares with the environment from the opening.
		if (m_activeEnvironment.empty())
			properties->param("activeEnvironment", m_activeEnvironment);
		m_control->configure(properties);
		m_propertiesWidget->setProperties(properties);
	}

	void PythonSettingsWidget::configuration(Properties* properties) const
	{
		if (!properties)
			return;
		m_propertiesWidget->writeProperties(properties);
		m_control->configuration(properties);
	}
}
