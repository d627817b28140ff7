/*
 * Wraps a parameter editor in a row of label, editor and optional trailing text, and forwards
 * values to the wrapped control. The row starts without a parent; once a layout adopts it, Qt
 * deletes it, and widget() then returns null.
 */
#include "host/settingsui/ParamControl.h"

#include <QHBoxLayout>
#include <QLabel>

namespace Kestrion
{
	ParamControl::ParamControl(std::string paramName)
		: m_paramName(std::move(paramName))
	{
	}

	ParamControl::~ParamControl() = default;

	// `control` must not be null. The base class is initialised first, so the name is read before
	// the pointer is moved away.
	LabeledParamControl::LabeledParamControl(std::unique_ptr<ParamControl> control, std::string label, std::string secondText)
		: ParamControl(control->paramName())
		, m_control(std::move(control))
		, m_label(std::move(label))
	{
		m_widget = new QWidget();
		auto* layout = new QHBoxLayout(m_widget);
		layout->setContentsMargins(0, 0, 0, 0);
		layout->addWidget(new QLabel(QString::fromStdString(m_label)));
		// The stretch of 1 gives the editor the spare width.
		if (QWidget* editor = m_control->widget())
			layout->addWidget(editor, 1);
		if (!secondText.empty())
			layout->addWidget(new QLabel(QString::fromStdString(secondText)));
	}

	LabeledParamControl::~LabeledParamControl()
	{
		// A widget never placed anywhere has no owner but this control.
		if (m_widget && !m_widget->parent())
			delete m_widget;
	}

	void LabeledParamControl::updateValue(const std::string& value, const std::vector<PropertiesDetail::Attribute>& attributes) { m_control->updateValue(value, attributes); }

	void LabeledParamControl::retrieveValue(Properties* properties) const { m_control->retrieveValue(properties); }

	QWidget* LabeledParamControl::widget() const { return m_widget; }
}
