"""Workbooks written by the usual Python spreadsheet library, for the import tests.

It stores texts inline in the sheets and names its parts by absolute paths,
unlike a spreadsheet program. Run with Debian's interpreter:

    /usr/bin/python3 tests/lib/openpyxl_books.py products out.xlsx

Kinds: sample, products, ingredients, preparation.
"""
import sys

from openpyxl import Workbook
from openpyxl.worksheet.datavalidation import DataValidation

PRODUCT_HEADERS = ['Code', 'Name', 'Category', 'Supplier', 'Product Type', 'Initial Stock', 'Cost Price',
                   'Selling Price', 'Has Tax'] + [h for i in range(1, 6) for h in (f'Ingredient {i}', f'Quantity {i}')]


def sample(book):
    sheet = book.active
    sheet.title = 'Sheet1'
    sheet.append(['Code', 'Name', 'Price', 'Notes'])
    sheet.append(['007', 'شاي بالنعناع', 12.5, None])
    sheet.append([1001, 'Cake', 8, 'Line one\nLine two'])


def products(book):
    # Laid out as the downloaded template: lists on a hidden sheet, validations on the first.
    sheet = book.active
    sheet.title = 'Products Template'
    sheet.append(PRODUCT_HEADERS)
    sheet.append([2001, 'شاي أخضر', 'Drinks', 'Main Supplier', 'Simple Product', 20, 3.5, 12, 'Yes'])
    sheet.append(['PY-LATTE', 'Python Latte', 'Drinks', 'Main Supplier', 'Composite Product', None, 8, 25,
                  'Tax included', 'Milk', 250, 'Coffee Beans', 18.5])
    sheet.append(['PY-CAKE', 'Python Cake', 'Desserts', 'Main Supplier', ' simple product ', 5, 10, 30])
    lists = book.create_sheet('_ValidationData')
    lists.sheet_state = 'hidden'
    lists.append(['Categories', 'Drinks', 'Desserts'])
    lists.append(['Suppliers', 'Main Supplier'])
    lists.append(['Ingredients', 'Milk', 'Coffee Beans'])
    types = DataValidation(type='list', formula1='"Simple Product,Composite Product"', allow_blank=False)
    sheet.add_data_validation(types)
    types.add('E2:E1048576')


def ingredients(book):
    sheet = book.active
    sheet.title = 'Ingredients Template'
    sheet.append(['Code', 'Name', 'Unit', 'Cost Price', 'Initial Stock', 'Supplier*'])
    sheet.append(['PY-SALT', 'ملح', 'Kg', 2, 10, 'Main Supplier'])
    sheet.append(['PY-CREAM', 'Cream', 'Milliliter', 0.04, 500, 'Main Supplier'])


def preparation(book):
    sheet = book.active
    sheet.title = 'Preparation Methods Template'
    sheet.append(['Product Code*', 'Product Name*', 'Preparation Method*', 'Preparation Time (Minutes)*', 'Notes'])
    sheet.append(['PY-KIT-A', 'Kit A', 'Warm the cup\nPour', 4, 'Serve hot'])
    sheet.append(['PY-KIT-B', 'Kit B', 'Mix', 6, None])


def main():
    kind, out = sys.argv[1], sys.argv[2]
    book = Workbook()
    {'sample': sample, 'products': products, 'ingredients': ingredients, 'preparation': preparation}[kind](book)
    book.save(out)


if __name__ == '__main__':
    main()
