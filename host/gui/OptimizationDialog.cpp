#include "host/gui/OptimizationDialog.h"

#include <QPushButton>
#include <QVBoxLayout>

namespace Kestrion
{
	OptimizationDialog::OptimizationDialog(QWidget* parent)
		: QDialog(parent)
	{
		setWindowTitle(tr("Optimization"));
		auto* layout = new QVBoxLayout(this);
		auto* start = new QPushButton(tr("Run"), this);
		layout->addWidget(start);
		connect(start, &QPushButton::clicked, this, &OptimizationDialog::run);
	}

	void OptimizationDialog::addRigidParameters(bool enabled)
	{
		for (const char* name : {"tx", "ty", "tz", "rx", "ry", "rz"})
			addParameter(name, enabled, false);
	}
}
