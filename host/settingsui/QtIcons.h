#pragma once
// Icons of the host's user interface by name.
#include <QIcon>
#include <QString>

namespace Kestrion::QtHelpers
{
	/// The named icon in the sizes the host uses (16, 24, 32 and 48 pixels): "IconAdd" and
	/// "IconRemove" are drawn; other names come from the icon theme (empty when it has none).
	QIcon generateMultiSizeIcon(const QString& name);
}
