/*
 * Draws the plus and minus icons at four sizes and leaves other names to the theme.
 */
#include "host/settingsui/QtIcons.h"

#include <QPainter>
#include <QPixmap>

namespace Kestrion::QtHelpers
{
	QIcon generateMultiSizeIcon(const QString& name)
	{
		const bool add = name == "IconAdd";
		if (!add && name != "IconRemove")
			return QIcon::fromTheme(name);
		QIcon icon;
		for (int size : {16, 24, 32, 48})
		{
			QPixmap pixmap(size, size);
			pixmap.fill(Qt::transparent);
			QPainter painter(&pixmap);
			painter.setPen(QPen(QColor(60, 60, 60), std::max(2, size / 8)));
			// Margin of a quarter: at size 48 the bar runs from 12 to 36, 6 pixels thick.
			const int m = size / 4;
			painter.drawLine(m, size / 2, size - m, size / 2);
			if (add)
				painter.drawLine(size / 2, m, size / 2, size - m);
			painter.end();
			icon.addPixmap(pixmap);
		}
		return icon;
	}
}
