#pragma once
// One line of a matrix text file ("P_CV.txt", "P_GL.txt", "IsoMatrices.txt"): every element, row
// by row, each preceded by a blank, then a line feed. The stream's precision decides the digits
// (six by default, the files' usual form).
#include <ostream>

namespace Kestrion::CT
{
	template <class Matrix>
	void writeMatrixLine(std::ostream& out, const Matrix& m)
	{
		for (decltype(m.rows()) r = 0; r < m.rows(); ++r)
			for (decltype(m.cols()) c = 0; c < m.cols(); ++c)
				out << ' ' << m(r, c);
		out << '\n';
	}
}
