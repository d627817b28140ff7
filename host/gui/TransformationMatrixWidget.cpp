#include "host/gui/TransformationMatrixWidget.h"

#include "host/gui/QtHelpers.h"

#include <Eigen/LU>
#include <QDoubleSpinBox>
#include <QGridLayout>
#include <QLabel>

#include <algorithm>
#include <limits>

namespace Kestrion
{
	TransformationMatrixWidget::TransformationMatrixWidget(const mat4& matrix, QWidget* parent, int convention, const QString& fromName, const QString& toName, int decimals, int)
		: QWidget(parent)
		, m_matrix(matrix)
		, m_convention(convention)
		, m_label(new QLabel(this))
		, m_from(fromName)
		, m_to(toName)
	{
		qRegisterMetaType<Kestrion::mat4>("mat4");
		auto* layout = new QGridLayout(this);
		// The widget sits inside the panels that show it: their margins are its margins.
		layout->setContentsMargins(0, 0, 0, 0);
		layout->addWidget(m_label, 0, 0, 1, 4);
		for (int i = 0; i < 16; ++i)
		{
			auto* field = new QDoubleSpinBox(this);
			field->setDecimals(decimals);
			field->setRange(-std::numeric_limits<double>::max(), std::numeric_limits<double>::max());
			// Sized by that range, a field would ask for the width of 18 digits, and four of them
			// for more than a panel column has; a field as wide as a typical entry reads just as
			// well and scrolls a longer one. Typed values and the arrow keys still step it.
			field->setButtonSymbols(QAbstractSpinBox::NoButtons);
			field->setMinimumWidth(field->fontMetrics().horizontalAdvance(QString("-0000.") + QString(std::max(decimals, 0), QChar('0'))) + 8);
			layout->addWidget(field, 1 + i / 4, i % 4);
			// While the user types, the text is theirs: a matrix written key by key would come back
			// through the geometry as "7.000" and refuse the next ".". The value goes out when the
			// field is left or Return pressed (and at once for the arrow keys).
			field->setKeyboardTracking(false);
			connect(field, qOverload<double>(&QDoubleSpinBox::valueChanged), this, [this, i](double value) { edited(i, value); });
			m_fields[size_t(i)] = field;
		}
		show(m_matrix);
	}

	void TransformationMatrixWidget::setMatrix(const mat4& matrix)
	{
		m_matrix = matrix;
		show(m_matrix);
	}

	void TransformationMatrixWidget::setShownConvention(int convention)
	{
		m_convention = convention;
		show(m_matrix);
	}

	void TransformationMatrixWidget::show(const mat4& matrix)
	{
		const mat4 shown = m_convention == 1 ? mat4(matrix.inverse()) : matrix;
		m_shown = shown;
		m_label->setText(m_convention == 1 ? m_to + " \u2192 " + m_from : m_from + " \u2192 " + m_to);
		for (int i = 0; i < 16; ++i)
			QtHelpers::setSilent(m_fields[size_t(i)], shown(i / 4, i % 4));
	}

	void TransformationMatrixWidget::edited(int index, double value)
	{
		// The fields show rounded values: only the edited entry changes, the others keep theirs.
		mat4 shown = m_shown;
		shown(index / 4, index % 4) = value;
		m_shown = shown;
		m_matrix = m_convention == 1 ? mat4(shown.inverse()) : shown;
		emit matrixChanged(m_matrix);
	}
}
