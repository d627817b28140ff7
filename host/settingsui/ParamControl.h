#pragma once
// Editors of one named parameter that a properties widget places in place of its own editor.
#include "host/core/Properties.h"

#include <QObject>
#include <QPointer>
#include <QWidget>

#include <memory>
#include <string>
#include <vector>

namespace Kestrion
{
	class ParamControl : public QObject
	{
	public:
		explicit ParamControl(std::string paramName);
		~ParamControl() override;

		const std::string& paramName() const { return m_paramName; }

		/// Shows a stored value (the parameter's text) with the parameter's attributes.
		virtual void updateValue(const std::string& value, const std::vector<PropertiesDetail::Attribute>& attributes) = 0;
		/// Writes the edited value into the block under the parameter's name.
		virtual void retrieveValue(Properties* properties) const = 0;
		/// The editor; null once it is gone.
		virtual QWidget* widget() const = 0;

	private:
		std::string m_paramName;
	};

	/// A control shown after a label; the wrapped control does the editing.
	class LabeledParamControl : public ParamControl
	{
	public:
		/// `secondText` is shown after the editor when not empty.
		LabeledParamControl(std::unique_ptr<ParamControl> control, std::string label, std::string secondText);
		~LabeledParamControl() override;

		void updateValue(const std::string& value, const std::vector<PropertiesDetail::Attribute>& attributes) override;
		void retrieveValue(Properties* properties) const override;
		QWidget* widget() const override;

		ParamControl* control() const { return m_control.get(); }
		const std::string& label() const { return m_label; }

	private:
		std::unique_ptr<ParamControl> m_control;
		std::string m_label;
		QPointer<QWidget> m_widget;
	};
}
